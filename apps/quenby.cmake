corvalent_app(quenby DEPS corvalent_trace)
