corvalent_app(lorrim DEPS corvalent_trace)
